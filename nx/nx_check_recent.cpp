// The check of what the last few transactions wrote, run after loading a
// checkpoint from storage that is not trusted to keep its writes in order:
// every chunk-info block, and the object maps' records newer than the
// threshold with the objects they map.
#include <algorithm>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/nx_check.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"

namespace {

// Log tag for the helpers below as well, so that a failure in recent_cibs or recent_volume is
// reported under the name of the entry point.
constexpr const char *F = "nx_check_recent_sanity";

// The tree check hands its callback a single context pointer, so the two values that
// omap_recent_sanity_callback needs travel together. The instance lives on the stack of
// nx_check_recent_sanity_omap for the length of one tree walk.
struct recent_ctx {
    // Either the container or a volume. omap_owner_is_fs tells them apart later, so the pointer
    // must not be cast before that test.
    void *owner;
    uint64_t threshold;
};

// Adapts the tree check's callback signature to omap_recent_sanity_callback, dropping the two
// arguments that it has no use for. Its result goes back to the tree check unchanged.
int recent_cb(void *, void *ctx, uint64_t, const void *key, uint32_t klen, const void *val, uint32_t vlen)
{
    auto *rc = static_cast<recent_ctx *>(ctx);
    return omap_recent_sanity_callback(rc->owner, key, klen, rc->threshold, val, vlen);
}

// Fetches one space manager block by its physical address. The device and index go along as check
// arguments, which tie the block to the slot it was found in. On success the caller owns a
// reference and must release it.
int get_checked(nx_t *nx, spaceman_t *sm, uint32_t type, uint32_t d, uint32_t index, uint64_t addr, obj_t **out)
{
    obj_class_t row{};
    int err = obj_class_lookup(type, nullptr, &row);
    if (err)
        return err;
    // The row is looked up by bare type, but the object is fetched by address, so the physical
    // storage flag is added to this local copy.
    row.oc_type |= OBJ_PHYSICAL;
    // Addresses come from disk, so they are bounded before a read. With a block count of 1000, 1
    // to 999 pass, while 0 and 1000 are corruption.
    if (!addr || addr >= nx->nx_raw->nx_block_count)
        return nx_corruption_detected();
    spaceman_check_args_t a{sm_phys(sm), d, index};
    return obj_get(nx->nx_cache, 0, addr, &row, &a, nx_block_size(nx), nullptr, 0, 0, 0, out);
}

// Walks one device's address array, which has two layouts. With no cabs it lists the cibs directly
// and they are all read, whatever the threshold. Otherwise it lists cabs, and only a cab at or
// above the threshold has its cibs read too.
int recent_cibs(nx_t *nx, spaceman_t *sm, uint32_t d, uint64_t threshold)
{
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[d];
    uint32_t bs = nx_block_size(nx);
    uint32_t size = obj_size(&sm->sm_obj);
    uint64_t naddr = sd->sd_cab_count ? sd->sd_cab_count : sd->sd_cib_count;
    if (!naddr)
        return 0;
    // The offset is compared with size before the subtraction, which would otherwise wrap, and
    // dividing the space avoids multiplying a count read from disk. With size 4096 and offset
    // 4000, 96 bytes remain, so 12 addresses fit and 13 are corruption.
    if (sd->sd_addr_offset < SM_ARRAYS_OFFSET || sd->sd_addr_offset > size || naddr > (size - sd->sd_addr_offset) / 8)
        return nx_corruption_detected();
    const uint8_t *addrs = reinterpret_cast<const uint8_t *>(p) + sd->sd_addr_offset;
    // Entries that fit in one cab after 40 bytes are set aside: 507 for a 4096-byte block. The
    // test keeps the unsigned subtraction from wrapping.
    uint32_t per_cab = bs > 40 ? (bs - 40) / 8 : 0;
    for (uint64_t i = 0; i < naddr; i++) {
        uint64_t a;
        // The offset was checked for range but not for alignment, so the address is copied out
        // rather than read through a uint64_t pointer.
        std::memcpy(&a, addrs + 8 * i, 8);
        if (!sd->sd_cab_count) {
            obj_t *cib = nullptr;
            int err = get_checked(nx, sm, OBJ_TYPE_SPACEMAN_CIB, d, uint32_t(i), a, &cib);
            if (err) {
                log_err(F, __LINE__, "unable to read cib %lld @ %lld: %d\n", (long long)i, (long long)a, err);
                return err;
            }
            // Getting the block was the whole check, so the reference is dropped at once.
            obj_release(cib);
            continue;
        }
        obj_t *cab = nullptr;
        int err = get_checked(nx, sm, OBJ_TYPE_SPACEMAN_CAB, d, uint32_t(i), a, &cab);
        if (err) {
            log_err(F, __LINE__, "unable to read cab %d @ %lld: %d\n", int(i), (long long)a, err);
            return err;
        }
        auto *cp = static_cast<cab_phys_t *>(cab->o_phys);
        if (cp->cab_o.o_xid >= threshold) {
            // The count comes from disk; capping it at the block's capacity keeps the loop inside
            // the cab.
            uint32_t n = std::min<uint32_t>(cp->cab_cib_count, per_cab);
            for (uint32_t j = 0; j < n && !err; j++) {
                uint64_t ca;
                std::memcpy(&ca, cab_entries(cp) + j, 8);
                // Cibs are numbered across the whole device, not per cab: with 507 per cab, entry
                // 3 of cab 2 is cib 1017.
                uint64_t cn = i * per_cab + j;
                obj_t *cib = nullptr;
                err = get_checked(nx, sm, OBJ_TYPE_SPACEMAN_CIB, d, uint32_t(cn), ca, &cib);
                if (err)
                    log_err(F, __LINE__, "unable to read cib %lld @ %lld: %d\n", (long long)cn, (long long)ca, err);
                else
                    obj_release(cib);
            }
        }
        // The inner loop ends on the first error without returning, so the cab is released here on
        // success and failure alike.
        obj_release(cab);
        if (err)
            return err;
    }
    return 0;
}

} // namespace

uint64_t nx_check_spaceman_xid(const spaceman *sm) { return obj_xid(&sm->sm_obj); }

// Gives the lowest xid that counts as recent. Comparisons use >=, so the window is eight
// transactions including the newest: 20 gives 13, covering 13 to 20. Below 8 the subtraction would
// wrap, so the result is 0 and everything counts as recent.
uint64_t nx_check_recent_threshold(uint64_t sm_xid) { return sm_xid < 8 ? 0 : sm_xid - 7; }

// Tests one object map record by fetching the object it names. Records that need no test return 0,
// just like those that pass, so a nonzero result means either a malformed record or a failed
// fetch.
int omap_recent_sanity_callback(void *owner, const void *key, uint32_t klen, uint64_t threshold, const void *val,
                                uint32_t vlen)
{
    // The sizes must match exactly before the fixed-size copies below, or these would read past a
    // short record.
    if (klen != sizeof(omap_key_t) || vlen != sizeof(omap_val_t))
        return ZE_EINVAL;
    omap_key_t k;
    omap_val_t v;
    std::memcpy(&k, key, sizeof k);
    std::memcpy(&v, val, sizeof v);
    if (k.ok_xid < threshold || (v.ov_flags & (OMAP_VAL_DELETED | OMAP_VAL_ENCRYPTED)))
        return 0;
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    // Stays null for the container's own object map, which has no volume behind it.
    zemt_t *fs = omap_owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    // Without a class row only a raw get reads an object that is not cached
    // (or whose cached instance is in use): a volume's recent trees usually
    // are not, and checking them is the point.
    uint32_t flags = OBJ_GET_EXACT_XID | OBJ_GET_RAW | ((v.ov_flags & OMAP_VAL_NOHEADER) ? OBJ_NOHEADER : 0u);
    obj_t *o = nullptr;
    // The oid, xid, size and address are all taken from the record, so the fetch tests the mapping
    // together with the block it points to.
    int err = obj_get(nx->nx_cache, flags, k.ok_oid, nullptr, nullptr, v.ov_size, fs, k.ok_xid, v.ov_paddr, 0, &o);
    if (err) {
        log_err("omap_recent_sanity_callback", __LINE__,
                "check of oid:xid %lld:%lld  size %d paddr 0x%llx flags 0x%x failed: %d\n", (long long)k.ok_oid,
                (long long)k.ok_xid, int(v.ov_size), (unsigned long long)v.ov_paddr, v.ov_flags, err);
        return err;
    }
    obj_release(o);
    return 0;
}

// Checks an object map's main tree and then its snapshot tree, skipping either one whole when its
// root is older than the threshold. Only the main tree gets a callback, since its records are the
// ones that map objects. The caller keeps its reference to om throughout, because p points into
// it.
int nx_check_recent_sanity_omap(void *owner, omap_t *om, uint64_t threshold)
{
    const char *fn = "nx_check_recent_sanity_omap";
    omap_phys_t *p = om->om_phys;
    tree_t *t = nullptr;
    int err = tree_get(owner, p->om_tree_type, p->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP, omap_key_compare, 0, &t);
    if (err) {
        log_err(fn, __LINE__, "unable to get omap tree: %d\n", err);
        return err;
    }
    recent_ctx rc{owner, threshold};
    if (obj_xid(t) >= threshold)
        err = tree_check_recent_sanity(t, threshold, recent_cb, &rc);
    // Released before the error test, as t is reused for the snapshot tree.
    obj_release(t);
    // A zero oid means there is no snapshot tree, in which case the result is that of the main
    // tree.
    if (err || !p->om_snapshot_tree_oid)
        return err;
    err = tree_get(owner, p->om_snapshot_tree_type, p->om_snapshot_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP_SNAPSHOT,
                   omap_snapshot_key_compare, 0, &t);
    if (err) {
        log_err(fn, __LINE__, "unable to get omap snapshot tree: %d\n", err);
        return err;
    }
    if (obj_xid(t) >= threshold)
        err = tree_check_recent_sanity(t, threshold, nullptr, nullptr);
    obj_release(t);
    return err;
}

namespace {

// A recently changed volume: its object map, then its extent-reference and
// snapshot-metadata trees (the root tree may be encrypted).
int recent_volume(zemt_t *fs, int idx, uint64_t threshold)
{
    const zemt_sb_t *sb = fs->zm_sb;
    omap_t *om = nullptr;
    int err = omap_get(fs, 0, 0, &om);
    if (err) {
        log_err(F, __LINE__, "unable to get fs[%d] omap %lld: %d\n", idx, (long long)sb->zemt_omap_oid, err);
        return err;
    }
    if (obj_xid(&om->om_obj) >= threshold)
        err = nx_check_recent_sanity_omap(fs, om, threshold);
    // Logged before omap_put, because the message reads the oid from om.
    if (err)
        log_err(F, __LINE__, "omap check failed for fs[%d] omap %lld: %d\n", idx, (long long)obj_oid(&om->om_obj),
                err);
    omap_put(om);
    if (err)
        return err;
    struct tree_row {
        const char *name;
        uint32_t subtype;
        uint32_t type;
        uint64_t oid;
    };
    const tree_row rows[2] = {
        {"extentref", OBJ_SUBTYPE_EXTENTREF_TREE, sb->zemt_extentref_tree_type, sb->zemt_extentref_tree_oid},
        {"snap meta", OBJ_SUBTYPE_SNAP_META_TREE, sb->zemt_snap_meta_tree_type, sb->zemt_snap_meta_tree_oid},
    };
    for (const tree_row &row : rows) {
        // A zero oid means the volume has no such tree, which is not an error.
        if (!row.oid)
            continue;
        tree_t *t = nullptr;
        err = tree_get(fs, row.type, row.oid, 0, 0x42, 0, row.subtype, fs_key_compare, 0, &t);
        if (err) {
            log_err(F, __LINE__, "unable to get fs[%d] %s tree %lld: %d\n", idx, row.name, (long long)row.oid, err);
            return err;
        }
        if (obj_xid(t) >= threshold)
            err = tree_check_recent_sanity(t, threshold, nullptr, nullptr);
        obj_release(t);
        if (err) {
            log_err(F, __LINE__, "fs[%d] %s tree %lld: %d\n", idx, row.name, (long long)row.oid, err);
            return err;
        }
    }
    return 0;
}

} // namespace

// Runs the whole check and stops at the first failure: the space manager's devices, the
// container's object map, then the volumes. mount_given calls it once nx_raw holds the chosen
// checkpoint, as the object map and volume oids are read from there.
int nx_check_recent_sanity(nx_t *nx)
{
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err) {
        log_err(F, __LINE__, "unable to get spaceman: %d\n", err);
        return err;
    }
    // The space manager's own xid, not the container superblock's, marks the newest end of the
    // window.
    uint64_t threshold = nx_check_recent_threshold(nx_check_spaceman_xid(sm));
    for (uint32_t d = 0; d < SM_DEV_COUNT && !err; d++)
        err = recent_cibs(nx, sm, d, threshold);
    obj_release(&sm->sm_obj);
    if (err)
        return err;
    if (nx->nx_raw->nx_omap_oid) {
        omap_t *om = nullptr;
        err = omap_get(nx, 0, 0, &om);
        if (err) {
            log_err(F, __LINE__, "unable to get omap: %d\n", err);
            return err;
        }
        if (obj_xid(&om->om_obj) >= threshold) {
            err = nx_check_recent_sanity_omap(nx, om, threshold);
            if (err)
                log_err(F, __LINE__, "omap check failed with error: %d\n", err);
        }
        omap_put(om);
        if (err)
            return err;
    }
    const obj_cache_services_t *svc = obj_cache_services();
    // The count is read from disk, so it is capped at the limit for nx_fs_oid before it is used as
    // a loop bound.
    uint32_t n = std::min<uint32_t>(nx->nx_raw->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t oid = nx->nx_raw->nx_fs_oid[i];
        // Empty slots may lie between used ones, so the scan goes on instead of stopping here.
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        // Volumes are reached through a service table. Without fs_get, a container that has a
        // volume fails with ZE_ENOTSUP, while one with no volumes still passes.
        err = svc->fs_get ? svc->fs_get(nx, oid, &fs) : int(ZE_ENOTSUP);
        if (err) {
            log_err(F, __LINE__, "unable to get fs[%d] oid %lld, %d\n", int(i), (long long)oid, err);
            return err;
        }
        if (obj_xid(reinterpret_cast<obj_t *>(fs)) >= threshold)
            err = recent_volume(fs, int(i), threshold);
        // The volume is released before the error is returned, so a failed check does not leave it
        // held.
        if (svc->fs_release)
            svc->fs_release(fs);
        if (err)
            return err;
    }
    return 0;
}
