// Reference counts of physical blocks (PhysExtent records of a volume's
// extent-reference tree): changing the count of any block range, with the
// records split and merged at the range's edges, new allocations recorded
// and blocks freed when their count falls to zero. Also the record iterator
// of the volume layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"

// Owners of records written for ranges that had none. Their blocks were
// never handed out by this layer, so they are never freed here.
constexpr uint64_t PEXT_OWNER_SNAP_GAP = 0xFFFFFFFFFFFFFFFFull; // Update record: gap while snapshots exist
constexpr uint64_t PEXT_OWNER_REF_GAP = 0xFFFFFFFFFFFFFFFEull;  // New record: gap referenced without snapshots

inline bool pext_owner_is_sentinel(uint64_t owner)
{
    return owner == PEXT_OWNER_SNAP_GAP || owner == PEXT_OWNER_REF_GAP;
}

// Neighbour information of a block range [first, last].
enum : uint8_t {
    PEXT_NB_PREV = 0x01,          // prev: starts before first, reaches at least to first
    PEXT_NB_EXACT = 0x02,         // exact: same first block and length as the range
    PEXT_NB_NEXT = 0x04,          // next: at the range's end (straddling it, or starting at last + 1)
    PEXT_NB_PREV_ADJACENT = 0x08, // prev ends exactly at first
    PEXT_NB_NEXT_ADJACENT = 0x10, // next starts exactly at last + 1
};

typedef struct phys_ext_neighbours {
    uint8_t flags;
    jobj_phys_ext_t prev;
    jobj_phys_ext_t exact;
    jobj_phys_ext_t next;
} phys_ext_neighbours_t;

// Change the count of every block of [first, first + count) by delta. With
// new_alloc the records of the range take kind New and the given owner
// before their new count is judged. held: a range-lock slot the caller
// holds (its range is changed for this call) or -1; the slot is released
// before returning either way. 0, or an error: 22 for an empty or wrapping
// range, a delta of 0 or a range from block 0; 92 for a malformed record in
// or beside the range, or a record this change would have to write
// unsound (nothing is changed then); tree and space-manager errors.
int zemt_update_phys_range(zemt_t *fs, uint64_t xid, obj_t *tree, uint64_t first, uint64_t count, int32_t delta,
                           int held, bool new_alloc, uint64_t owner);
// +1, -1 and new allocations on the volume's own extent-reference tree.
int reference_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count);
int dereference_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count);
int allocate_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count, uint64_t owner);

// Take an exclusive range lock over [first, last] wide enough for every
// record that touches the range, in *slot (-1 or a held slot on entry), and
// fill *nb when given. On failure the slot is released and *slot is -1.
int lock_phys_range(zemt_t *fs, obj_t *tree, uint64_t first, uint64_t last, int *slot, phys_ext_neighbours_t *nb);

// Write one PhysExtent record at first, merged with nb's prev when that ends
// at first (PEXT_NB_PREV_ADJACENT) and with nb's next when that starts right
// after it (PEXT_NB_NEXT_ADJACENT), each only with the same count and owner.
// 92, with nothing written, for a New record whose count is below 1 or a
// record of another kind while the volume has no snapshots outside
// demonstration mode. On success nb (when given) holds the written record
// as its prev, and next no more when it was merged in.
int insert_phys_extent(zemt_t *fs, uint64_t xid, obj_t *tree, uint64_t first, const phys_ext_val_t *val,
                       phys_ext_neighbours_t *nb);

// ---- Record iteration -------------------------------------------------------------------------
// Called with each record (released after the call); non-zero ends the walk.
typedef int (*jobj_iter_cb_t)(jobj_t *j, void *arg);

// Visit, in key order, the records after start's key that share its
// identifier and, when its kind is not 0, its kind; identifier 0 with kind 0
// visits every record. xid 0 reads; otherwise the tree is got for change in
// that transaction. lookup_flags go to the tree iterator with its
// start-after flag. 0, the callback's non-zero result, 12 for no memory,
// the parse status of a malformed record (92), or a tree error.
int iterate_jobjs_with_hint(zemt_t *fs, int tree_kind, uint64_t xid, const jobj_t *start, jobj_iter_cb_t cb,
                            void *arg, uint32_t lookup_flags);
int iterate_jobjs(zemt_t *fs, int tree_kind, uint64_t xid, const jobj_t *start, jobj_iter_cb_t cb, void *arg);

// Name comparators: unsigned bytes, first difference, first minus second;
// the second compares at most n bytes. Both stop at a NUL.
int zemt_strcmp(const char *a, const char *b);
int zemt_strncmp(const char *a, const char *b, size_t n);
