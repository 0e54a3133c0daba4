// Directory statistics origins: a directory whose record (kind 10) counts the
// entries and data bytes of the whole hierarchy below it. Every inode below
// an origin carries the record's key and reports its changes there; an
// origin below another chains its record to the outer one.
#pragma once

#include <cstdint>

#include "nx/fs_drec.h"
#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// Makes dir an origin: its record, counted from the hierarchy, and every
// inode below labelled with the record's key. 22 for a non-directory, 0 when
// it already is one.
int set_maintain_dir_size(zemt_t *fs, jobj_inode_t *dir);

// The hierarchy's data bytes and entries (an origin below counts with its
// record). 22 for a non-directory or a subdirectory that cannot be loaded,
// 92 for a hierarchy that holds one of its own ancestors.
int fs_calculate_dir_size(zemt_t *fs, jobj_inode_t *dir, uint64_t *total_size, uint64_t *children);

// One directory's contribution added to the accumulators, its
// subdirectories appended to list. Always 0.
int get_dir_size(zemt_t *fs, jobj_inode_t *dir, uint64_t *total_size, uint64_t *children, id_list_t *list);

// Per-entry step of get_dir_size.
typedef struct dstats_walk_ctx {
    uint64_t total_size;
    uint64_t children;
    id_list_t *list;
} dstats_walk_ctx_t;
int _get_dstats_cb(zemt_t *fs, jobj_drec_t *child, void *ctx);

// Gives every inode below dir the record key `key` (0: none); the first
// failure, 92 for a hierarchy that holds one of its own ancestors.
int fs_adjust_dir_stat_keys(zemt_t *fs, jobj_inode_t *dir, uint64_t key);
