// Directory entries beyond creation: sibling links of hard-linked inodes,
// removal of an entry (choosing a new primary link), deletion of objects and
// purgatory, the private directory where objects wait for their data to go.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

int insert_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, uint64_t parent_id, const uint8_t *name,
                        size_t len, uint64_t xid);
int lookup_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, jobj_sibling_t **out);
int remove_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, uint64_t xid);

int remove_dir_entry(zemt_t *fs, jobj_inode_t *dir, jobj_inode_t *ino, jobj_drec_t *drec, uint64_t xid);
int move_to_purgatory(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *from, uint64_t xid);
// name null: the identifier's "0x%llx-dead".
int remove_purgatory_entry(zemt_t *fs, uint64_t ino, const uint8_t *name, size_t len, uint64_t xid);

// flags bit 0: the caller holds the inode lock.
constexpr uint32_t FS_DELETE_LOCKED = 0x1;
int fs_obj_delete(zemt_t *fs, jobj_inode_t *dir, jobj_drec_t *drec, jobj_inode_t *ino, uint32_t flags, uint64_t xid);
