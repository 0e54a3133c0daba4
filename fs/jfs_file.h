// The container file system's side of the simulated file-system layer: the
// operations a vnode of a mounted volume calls to create, look at, change and
// remove its files, directories, links, attributes and clones. The private
// data of such a vnode is an in-memory inode of the volume.
//
// Results are core error codes (ZE_*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"
#include "sim/sim_vfs.h"

// The simulated mount a volume's vnodes belong to (set by the mount of the
// "fs" type, 0 when the volume is not mounted there).
void jfs_set_mount_id(zemt_t *fs, uint64_t mount_id);
uint64_t jfs_mount_id(zemt_t *fs);

int jfs_vget(zemt_t *fs, uint64_t ino, jobj_inode_t **out);
int jfs_release_inode(zemt_t *fs, jobj_inode_t *ino);
int jfs_reclaim(zemt_t *fs, jobj_inode_t *ino);
// mode bits without a type make a regular file; *word is set to 0.
int jfs_create(zemt_t *fs, jobj_inode_t *dir, const char *name, uint32_t mode, uint64_t *ino, uintptr_t *word);
int jfs_clone(zemt_t *fs, jobj_inode_t *src, jobj_inode_t *tdir, const char *name);
// 22 when dir lies on the parent chain of ino; called with ino write-locked
// (the lock is dropped during the walk and taken again for writing).
int jfs_ancestor_check(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *dir);
int jfs_listxattr(zemt_t *fs, jobj_inode_t *ino, char *buf, size_t *size);
int jfs_readxattr(zemt_t *fs, jobj_inode_t *ino, const char *name, void *buf, size_t *size);
int jfs_writexattr(zemt_t *fs, jobj_inode_t *ino, const char *name, const void *data, size_t size);
int jfs_removexattr(zemt_t *fs, jobj_inode_t *ino, const char *name);
int jfs_symlink(zemt_t *fs, jobj_inode_t *dir, const char *name, const char *target);
// *len: room on entry, the bytes copied on return; *full (may be null) the
// target's whole length.
int jfs_readlink(zemt_t *fs, jobj_inode_t *ino, char *buf, size_t *len, size_t *full);
int jfs_link(zemt_t *fs, jobj_inode_t *dir, const char *name, jobj_inode_t *ino);
int jfs_rename(zemt_t *fs, jobj_inode_t *fdir, const char *fname, jobj_inode_t *tdir, const char *tname);
// Drops the name drec (none: already removed) of ino in dir, in transaction
// xid (0: one of its own). The last link dooms the inode's vnode; its data
// goes when the vnode is reclaimed. The caller holds dir's lock.
int do_unlink(zemt_t *fs, jobj_inode_t *dir, jobj_inode_t *ino, jobj_drec_t *drec, uint64_t xid);
int jfs_remove(zemt_t *fs, jobj_inode_t *dir, const char *name);
int jfs_read(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, void *buf, size_t *len);
int jfs_write(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, const void *data, size_t *size);
// 0x12345678 mounts the snapshot named by data read-only at "/<name>" of the
// simulated layer (the directory is made when missing); the "fs" type's
// unmount of it ends with jfs_release_snapshot_view.
int jfs_ioctl(zemt_t *fs, jobj_inode_t *ino, uint32_t command, void *data, size_t len);
// Closes the volume object of a snapshot mount (22 for a live volume).
int jfs_release_snapshot_view(zemt_t *view);
int jfs_getattr(zemt_t *fs, jobj_inode_t *ino, sim_stat *st);
int jfs_wstat(zemt_t *fs, jobj_inode_t *ino, const sim_stat *st, uint32_t mask);
int jfs_noop(zemt_t *fs, jobj_inode_t *ino);
