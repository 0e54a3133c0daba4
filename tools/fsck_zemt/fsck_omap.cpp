// Object maps: the object-map object, its mapping tree's records, its
// snapshot tree and, for each snapshot, the volume's root tree as it was.
#include <cstdlib>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/core_errors.h"
#include "nx/omap.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_space.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// Accepts B-tree and multi-level trees in ephemeral or physical storage. Bare 2 or 4 means virtual
// and is refused, since a map's own tree cannot depend on that map to find its nodes.
bool tree_type_ok(uint32_t t)
{
    return t == 0x80000002 || t == 0x80000004 || t == 0x40000002 || t == 0x40000004;
}

// Frees the object on every return path once it has been read. It owns the pointer, so don't free
// that pointer by hand or copy the guard, or it is freed twice.
struct free_guard {
    void *p;
    ~free_guard() { std::free(p); }
};

} // namespace

// Snapshot trees are keyed by one 8-byte transaction number, so ascending order is oldest first.
// Any other key length is an error and leaves *result unset.
int snapshot_xid_compare(fsck_search_ctx *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != 8 || blen != 8)
        return ZE_EINVAL;
    uint64_t x = le64(a), y = le64(b);
    *result = x < y ? -1 : x > y ? 1 : 0;
    return 0;
}

// Checks the map object, then walks its mapping tree with fsck_omap_entry. A null vsb means the
// container's own map. The snapshot tree itself is left to fsck_omap_snapshots; here just its type
// is checked, even when there are no snapshots.
int fsck_omap(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb)
{
    uint64_t om_oid = vsb ? le64(vsb, ZSB_OMAP_OID_OFF) : nx->nx_omap_oid;
    // Passing 1 for record claims the map's own block in the space check.
    void *om = read_obj(dev, nx, nullptr, OBJ_PHYSICAL, om_oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 1,
                        nullptr);
    if (!om)
        return ZE_ECORRUPT;
    free_guard g{om};
    const ull oid = om_oid;
    const uint32_t flags = le32(om, offsetof(omap_phys_t, om_flags));
    const uint32_t snaps = le32(om, offsetof(omap_phys_t, om_snap_count));
    if (flags > 1)
        fsck_warn("omap (oid 0x%llx): invalid om_flags (0x%x)\n", oid, flags);
    // A manually managed map cannot have snapshots, so a non-zero count contradicts the flag and
    // ends the check before any tree is walked.
    if ((flags & OMAP_MANUALLY_MANAGED) && snaps != 0) {
        fsck_error("omap (oid 0x%llx): invalid om_snap_count (%u), given om_flags (0x%x)\n", oid, snaps, flags);
        return ZE_ECORRUPT;
    }
    const uint32_t tt = le32(om, offsetof(omap_phys_t, om_tree_type));
    const uint32_t stt = le32(om, offsetof(omap_phys_t, om_snapshot_tree_type));
    if (!tree_type_ok(tt)) {
        fsck_error("omap (oid 0x%llx): invalid om_tree_type (0x%x)\n", oid, tt);
        return ZE_ECORRUPT;
    }
    if (!tree_type_ok(stt)) {
        fsck_error("omap (oid 0x%llx): invalid om_snapshot_tree_type (0x%x)\n", oid, stt);
        return ZE_ECORRUPT;
    }
    // The tree type word splits in two: 0x40000002 gives physical storage and type 2. Keys and
    // values are 16 bytes each.
    int err = fsck_mtree(dev, nx, vsb, tt & OBJ_STORAGE_MASK, le64(om, offsetof(omap_phys_t, om_tree_oid)), 0,
                         tt & OBJ_TYPE_MASK, OBJ_SUBTYPE_OMAP, omap_key_compare, fsck_omap_entry, nullptr,
                         nx->nx_block_size, 16, 16, nullptr, 1, nullptr);
    if (err)
        return err;
    if (flags & OMAP_MANUALLY_MANAGED) {
        // Snapshot fields that must be zero in a manually managed map. The first non-zero one is
        // reported and ends the check. Each format takes the identifier, the value and the flags
        // in that order, so new rows must do the same.
        static const struct {
            size_t off;
            const char *fmt;
        } kZero[] = {
            {offsetof(omap_phys_t, om_snapshot_tree_oid),
             "omap (oid 0x%llx): invalid om_snapshot_tree_oid (0x%llx), given om_flags (0x%x)\n"},
            {offsetof(omap_phys_t, om_most_recent_snap),
             "omap (oid 0x%llx): invalid om_most_recent_snap (0x%llx), given om_flags (0x%x)\n"},
            {offsetof(omap_phys_t, om_pending_revert_min),
             "omap (oid 0x%llx): invalid om_pending_revert_min (0x%llx), given om_flags (0x%x)\n"},
            {offsetof(omap_phys_t, om_pending_revert_max),
             "omap (oid 0x%llx): invalid om_pending_revert_max (0x%llx), given om_flags (0x%x)\n"},
        };
        for (const auto &z : kZero) {
            uint64_t v = le64(om, z.off);
            if (v) {
                fsck_error(z.fmt, oid, static_cast<ull>(v), flags);
                return ZE_ECORRUPT;
            }
        }
    }
    return 0;
}

// Checks one mapping and claims the blocks it points to. Unknown flags bring a warning, while a
// bad transaction, size or address is corruption.
int fsck_omap_entry(dev_handle_t *, const nx_superblock_t *nx, const void *, const void *key, uint32_t klen,
                    void *val, uint32_t vlen, void *, int *)
{
    if (klen < 16)
        return ZE_ECORRUPT;
    const ull oid = le64(key);
    uint64_t xid = le64(key, 8);
    // A mapping cannot be newer than the superblock's own transaction.
    if (xid > nx->nx_o.o_xid) {
        fsck_error("omap entry (oid 0x%llx): invalid ok_xid (0x%llx)\n", oid, static_cast<ull>(xid));
        return ZE_ECORRUPT;
    }
    // With no value there is no extent to check, so a valid key is enough.
    if (!val || vlen == 0)
        return 0;
    if (vlen < 16)
        return ZE_ECORRUPT;
    const uint32_t flags = le32(val), size = le32(val, 4);
    const uint64_t paddr = le64(val, 8);
    if (flags > 15)
        fsck_warn("omap entry (oid 0x%llx): invalid ov_flags (0x%x)\n", oid, flags);
    const uint32_t bs = nx->nx_block_size;
    if (size == 0 || size % bs != 0 || size / bs > nx->nx_block_count) {
        fsck_error("omap entry (oid 0x%llx): invalid ov_size (%u)\n", oid, size);
        return ZE_ECORRUPT;
    }
    const uint64_t n = size / bs;
    // Written to avoid overflow: with 1000 blocks of 4096 bytes, address 999 and size 8192 give n
    // = 2, more than the 1 block left, so the entry is rejected.
    if (paddr < 1 || paddr > nx->nx_block_count || n > nx->nx_block_count - paddr) {
        fsck_error("omap entry (oid 0x%llx): invalid ov_paddr (%llu)\n", oid, static_cast<ull>(paddr));
        return ZE_ECORRUPT;
    }
    if (flags & 1)
        return 0;  // deleted: its blocks belong to no one
    // Claims are what expose two mappings sharing blocks. Errors other than an overlap are passed
    // on without a message.
    int err = space_verify_add_extent(nullptr, paddr, n, oid, 0, 0);
    if (err == SV_OVERLAP) {
        fsck_error("omap entry (oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n", oid,
                   static_cast<ll>(paddr), static_cast<uint32_t>(n));
        return ZE_EEXIST;
    }
    return err;
}

// Checks one snapshot by walking the volume's root tree as of its transaction. It needs the volume
// superblock, which supplies the tree's type and identifier.
int fsck_omap_snapshot(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key,
                       uint32_t klen, void *val, uint32_t vlen, void *, int *)
{
    if (klen != 8 || !vsb)
        return ZE_ECORRUPT;
    // This transaction becomes the upper limit for lookups in the object map. For snapshot 40, a
    // node with versions 30 and 50 resolves to version 30.
    uint64_t snap_xid = le64(key);
    if (snap_xid > nx->nx_o.o_xid) {
        fsck_error("omap snapshot: invalid key (0x%llx)\n", static_cast<ull>(snap_xid));
        return ZE_ECORRUPT;
    }
    if (val && vlen >= 8) {
        uint32_t flags = le32(val), pad = le32(val, 4);
        if (flags > 3)
            fsck_warn("omap snapshot: invalid oms_flags (0x%x)\n", flags);
        if (pad)
            fsck_warn("omap snapshot: invalid oms_pad (0x%x)\n", pad);
    }
    uint32_t t = le32(vsb, ZSB_ROOT_TREE_TYPE);
    return fsck_mtree(dev, nx, vsb, tree_type_storage(t), le64(vsb, ZSB_ROOT_TREE_OID), snap_xid, tree_type_kind(t),
                      OBJ_SUBTYPE_FSTREE, fsck_phase_ops.key_compare, fsck_phase_ops.record_cb, nullptr, 0, 0, 0,
                      nullptr, 0, nullptr);
}

// Walks the snapshot tree, reconciles the stored snapshot count with the number found, and returns
// that number. *count is written on success alone.
int fsck_omap_snapshots(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint64_t *count)
{
    uint64_t paddr = 0;
    uint32_t size = 0;
    const uint64_t om_oid = le64(vsb, ZSB_OMAP_OID_OFF);
    // fsck_omap is the reader that claims this block, so record is 0 here. The address and size
    // are kept for writing a repaired count back.
    void *om = read_obj(dev, nx, nullptr, OBJ_PHYSICAL, om_oid, 0, 0, OBJ_TYPE_OMAP, 0, &paddr, &size, 0, nullptr);
    if (!om)
        return ZE_ECORRUPT;
    free_guard g{om};
    uint64_t n = 0;
    const uint64_t snap_oid = le64(om, offsetof(omap_phys_t, om_snapshot_tree_oid));
    const uint32_t stt = le32(om, offsetof(omap_phys_t, om_snapshot_tree_type));
    if (snap_oid) {
        int err = fsck_mtree(dev, nx, vsb, stt & OBJ_STORAGE_MASK, snap_oid, 0, stt & OBJ_TYPE_MASK,
                             OBJ_SUBTYPE_OMAP_SNAPSHOT, snapshot_xid_compare, fsck_omap_snapshot, nullptr,
                             nx->nx_block_size, 8, 16, &n, 1, nullptr);
        if (err)
            return err;
        // The stored count is a 32-bit field, so a larger total could not be compared or written
        // without truncation.
        if (n > 0xFFFFFFFFull) {
            fsck_error("om: invalid om_snap_count (overflow)\n");
            return ZE_ECORRUPT;
        }
    }
    // A multi-level snapshot tree counts only its change tree's records:
    // its count says nothing about om_snap_count.
    if ((stt & OBJ_TYPE_MASK) == TREE_TYPE_BTREE || !snap_oid) {
        const uint32_t stored = le32(om, offsetof(omap_phys_t, om_snap_count));
        // Without a snapshot tree n is still 0, so the stored count must be 0 too. If 3 is stored
        // and the walk found 2, the user is asked, and a refusal leaves the map reported as
        // corrupt.
        if (stored != n) {
            fsck_error("om: invalid om_snap_count (%u)\n", stored);
            if (msg_ask(fsck_run().msg, "Fix om_snap_count (oid 0x%llx)? ", static_cast<ull>(om_oid)) != 1)
                return ZE_ECORRUPT;
            put_le32(om, offsetof(omap_phys_t, om_snap_count), static_cast<uint32_t>(n));
            // write_obj recomputes the checksum, so the count has to be changed first.
            if (int err = write_obj(dev, nx, nullptr, om, 0, paddr, size))
                return err;
        }
    }
    *count = n;
    return 0;
}
