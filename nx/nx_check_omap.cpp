// Checks of one object map: its mapping tree's records against the map's
// rules, and its snapshot tree against the snapshot count.
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/nx_check.h"
#include "nx/obj/obj_cache.h"
#include "nx/tree.h"

namespace {

constexpr const char *F = "nx_check_omap";

// The whole word must equal one of four combinations, physical or ephemeral storage with either
// tree type, so one extra flag bit is enough to make the type bad.
bool tree_type_ok(uint32_t t)
{
    return t == (OBJ_PHYSICAL | OBJ_TYPE_BTREE) || t == (OBJ_PHYSICAL | OBJ_TYPE_MTREE) ||
           t == (OBJ_EPHEMERAL | OBJ_TYPE_BTREE) || t == (OBJ_EPHEMERAL | OBJ_TYPE_MTREE);
}

// Needs a counter named found in the enclosing scope. The do/while wrapper makes each use a single
// statement, which the unbraced if/else chains below depend on.
#define FINDING(...)                          \
    do {                                      \
        log_warn(F, __LINE__, __VA_ARGS__);   \
        found++;                              \
    } while (0)

// Runs only once tree_check has accepted the tree. It visits the records in key order, comparing
// each with the one before, and adds to the caller's count through the reference.
void walk_mappings(tree_t *t, uint64_t sm_xid, uint64_t block_count, uint64_t &found)
{
    omap_key_t k{0, 0};
    omap_val_t v{};
    // The lookups take both lengths by pointer, so they are set back to the full buffer sizes
    // before each further lookup.
    uint32_t kl = sizeof k, vl = sizeof v;
    bool first = true, deleted = false;
    uint64_t last_oid = 0, last_xid = 0, del_xid = 0;
    int err = tree_lookup_ge(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    while (!err) {
        if (kl != sizeof k || vl != sizeof v)
            break;
        long long o = (long long)k.ok_oid, x = (long long)k.ok_xid;
        // Without first, an opening record with oid 0 would look like a continuation of the zeroed
        // last_oid and be reported as out of order.
        bool new_oid = first || k.ok_oid != last_oid;
        // Within one oid the xid must strictly rise, so a repeated key is reported too: 7:3
        // followed by 7:3 fails the <= test.
        if (!first && k.ok_oid < last_oid)
            FINDING("omap tree entries out of order: oid %lld < %lld\n", o, (long long)last_oid);
        else if (!new_oid && k.ok_xid <= last_xid)
            FINDING("omap tree entries out of order: oid %lld xid %lld <= lastxid %lld\n", o, x, (long long)last_xid);
        if (k.ok_xid > sm_xid)
            FINDING("omap entry %lld:%lld xid > spaceman xid %lld\n", o, x, (long long)sm_xid);
        if (v.ov_flags >= 0x10)
            FINDING("omap entry %lld:%lld unknown flags are set: 0x%x\n", o, x, v.ov_flags & ~OMAP_VAL_DELETED);
        // Deletion state belongs to one oid and has to be cleared before the test below, or the
        // next object would inherit it.
        if (new_oid)
            deleted = false;
        // With 5:10 live, 5:20 deleted and 5:30 live, the third record is reported against xid 20.
        if (deleted)
            FINDING("omap entry %lld:%lld beyond deletion entry @ xid %lld\n", o, x, (long long)del_xid);
        if (v.ov_flags & OMAP_VAL_DELETED) {
            if (new_oid)
                FINDING("omap entry %lld:%lld marks deletion of object with no earlier mappings\n", o, x);
            // Keeps the xid of the first deletion, so later records of the same oid are all
            // reported against that one.
            if (!deleted) {
                deleted = true;
                del_xid = k.ok_xid;
            }
        }
        if (v.ov_size > 0xFFFFF)
            FINDING("omap entry %lld:%lld size %d seems excessive\n", o, x, int(v.ov_size));
        // Block 0 is refused as an address, and the last acceptable one is block_count - 1.
        if (!v.ov_paddr || (v.ov_paddr >> 63) || v.ov_paddr >= block_count)
            FINDING("omap entry %lld:%lld addr %lld is bad\n", o, x, (long long)v.ov_paddr);
        first = false;
        last_oid = k.ok_oid;
        last_xid = k.ok_xid;
        kl = sizeof k;
        vl = sizeof v;
        err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    }
}

} // namespace

// Returns 0 even when there are findings, so callers must look at *findings as well. The pointer
// must not be null, and the ZE_EINVAL returns leave the total untouched.
int nx_check_omap(void *owner, omap_t *om, uint64_t sm_xid, uint64_t *findings)
{
    if (!owner || !om || !om->om_phys)
        return ZE_EINVAL;
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    omap_phys_t *p = om->om_phys;
    uint64_t found = 0;
    int err = 0;
    // Logged only, not counted as a finding: 1023 passes quietly, 1024 warns.
    if (p->om_snap_count > 1023)
        log_warn(F, __LINE__, "omap snapshot count %d seems excessive\n", int(p->om_snap_count));

    // A bad type skips the mapping tree, but the snapshot tree is still checked.
    if (!tree_type_ok(p->om_tree_type)) {
        FINDING("omap tree type 0x%x is bad\n", p->om_tree_type);
    } else {
        tree_t *t = nullptr;
        err = tree_get(owner, p->om_tree_type, p->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP, omap_key_compare, 0, &t);
        if (err) {
            FINDING("unable to get omap tree: %d\n", err);
            *findings += found;
            return err;
        }
        if (obj_xid(t) > sm_xid)
            FINDING("omap tree xid %lld > spaceman xid %lld\n", (long long)obj_xid(t), (long long)sm_xid);
        // Kept apart from err so that a damaged tree counts as a finding and does not end the
        // check.
        int cerr = tree_check(t, false, 0);
        if (cerr)
            FINDING("omap tree sanity check failed: %d\n", cerr);
        else
            walk_mappings(t, sm_xid, nx->nx_raw->nx_block_count, found);
        obj_release(t);
    }

    if (p->om_snapshot_tree_oid) {
        if (!tree_type_ok(p->om_snapshot_tree_type))
            FINDING("omap snapshot tree type 0x%x is bad\n", p->om_snapshot_tree_type);
        tree_t *t = nullptr;
        err = tree_get(owner, p->om_snapshot_tree_type, p->om_snapshot_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP_SNAPSHOT,
                       omap_snapshot_key_compare, 0, &t);
        // Unlike the mapping tree, this failure is not counted, but findings made so far are still
        // handed over.
        if (err) {
            log_err(F, __LINE__, "unable to get omap snapshot tree: %d\n", err);
            *findings += found;
            return err;
        }
        if (obj_xid(t) > sm_xid)
            FINDING("omap snapshot tree xid %lld > spaceman xid %lld\n", (long long)obj_xid(t), (long long)sm_xid);
        int cerr = tree_check(t, false, 0);
        if (cerr) {
            FINDING("omap snapshot tree sanity check failed: %d\n", cerr);
        } else {
            uint64_t n = 0;
            cerr = tree_key_count(t, &n);
            if (!cerr && n != p->om_snap_count)
                FINDING("omap snapshot count %d doesn't match snapshot tree record count %lld\n",
                        int(p->om_snap_count), (long long)n);
        }
        obj_release(t);
    } else if (p->om_snap_count) {
        // An oid of 0 means there is no snapshot tree, so the count must be 0 as well.
        FINDING("omap snapshot count %d doesn't match snapshot tree record count %lld\n", int(p->om_snap_count), 0ll);
    }
    *findings += found;
    return 0;
}
