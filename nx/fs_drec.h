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

// Swaps the entries of two directories in one transaction: a name in both
// swaps its two entries, a name in one moves; moved inodes and their sibling
// records follow.
int fs_exchange_dir_entries(zemt_t *fs, jobj_inode_t *a, jobj_inode_t *b);

// Calls cb for each directory record of the directory (identifier 1 when
// none), in key order, from a list taken first so the callback may change
// the directory; a non-zero result stops the walk and is returned.
typedef int (*fs_child_cb_t)(zemt_t *fs, jobj_drec_t *drec, void *arg);
int iterate_dir_children(zemt_t *fs, jobj_inode_t *dir, fs_child_cb_t cb, void *arg);
int remove_dir_children(zemt_t *fs, jobj_inode_t *dir, uint64_t xid);
// Removes every purgatory entry's data and records; 16 when cancelled.
int cleanup_purgatory_dir(zemt_t *fs);

// Sibling maps of the volume and link origins of an inode: the last eight
// inserted, newest first.
void insert_sibling_map(zemt_t *fs, uint64_t key, uint64_t value);
int lookup_sibling_map(zemt_t *fs, uint64_t key, uint64_t *value);
void free_sibling_maps(zemt_t *fs);
void insert_linkid(jobj_inode_t *ino, uint64_t link_id);
uint64_t first_linkid(const jobj_inode_t *ino);
void free_linkids(jobj_inode_t *ino);

// A growable list of identifiers.
typedef struct id_list {
    uint64_t *ids;
    size_t count;
    size_t capacity;
} id_list_t;
int id_list_append(id_list_t *list, uint64_t id);
void id_list_free(id_list_t *list);
